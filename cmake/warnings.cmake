# The warnings every target of our own is built with; ./test turns on
# COMPANION_WERROR so that a new warning fails the build.
option(COMPANION_WERROR "Treat compiler warnings as errors" OFF)

function(companion_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion)
    if(COMPANION_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
