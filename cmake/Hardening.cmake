# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+all): checked string and memory functions, stack protector,
# relocations read-only and bound at start. _FORTIFY_SOURCE needs the
# optimizer, so Debug builds go without it.
add_compile_options(-fstack-protector-strong
                    "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro LINKER:-z,now)
