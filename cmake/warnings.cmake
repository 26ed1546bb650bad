# The warnings every target of our own is built with; ./test turns on
# COMPANION_WERROR so that a new warning fails the build.
option(COMPANION_WERROR "Treat compiler warnings as errors" OFF)

function(companion_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion)
    # gcc's -Wconversion leaves signedness alone in C++, clang's does not:
    # the same set on both compilers.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        target_compile_options(${target} PRIVATE -Wno-sign-conversion)
    endif()
    if(COMPANION_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
