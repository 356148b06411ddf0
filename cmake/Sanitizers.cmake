if(KOCH_SANITIZE)
  string(REPLACE ";" "," _koch_san "${KOCH_SANITIZE}")
  add_compile_options(-fsanitize=${_koch_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_koch_san})
endif()
if("thread" IN_LIST KOCH_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does
  # not model; g++ warns at every use, in headers that are not ours.
  add_compile_options(-Wno-tsan)
endif()
