// koch: a tiny web server on port 3000.

#include "Server/serve.h"

int main() {
  // Everything koch serves with is fixed when it is built.
  return koch::Serve(koch::Options{
      .Port = koch::kPort,
      .PortLockPrefix = koch::kPortLockPrefix,
      .PicturePath = KOCH_PICTURE_PATH,
      .PictureBudgetBytes = 0,
      .HeadBudgetBytes = 0,
  });
}
