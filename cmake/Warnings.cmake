# One interface target carries the warning set and the floating-point rules.
add_library(koch_warnings INTERFACE)
target_compile_options(koch_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wcast-qual
  -Wnon-virtual-dtor -Wvla -Wold-style-cast
  # Designated initializers leave the rest at their defaults on purpose.
  -Wno-missing-field-initializers)
if(KOCH_WERROR)
  target_compile_options(koch_warnings INTERFACE -Werror)
endif()

# Plain IEEE double arithmetic: every addition rounded on its own, never fused.
add_compile_options(-ffp-contract=off -fno-fast-math)
