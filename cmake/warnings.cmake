# The warnings every target of our own is built with; ./test turns on
# COMPANION_WERROR so that a new warning fails the build.
option(COMPANION_WERROR "Treat compiler warnings as errors" OFF)

# Sources whose warnings are still to be fixed: they are shown, but do not
# fail the build yet. Remove a file from the list once it builds clean.
set(COMPANION_WARNINGS_PENDING
    cast/companion/control_channel.cpp
    cast/companion/helper_service.cpp
)

function(companion_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion)
    # gcc's -Wconversion leaves signedness alone in C++, clang's does not:
    # the same set on both compilers.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        target_compile_options(${target} PRIVATE -Wno-sign-conversion)
    endif()
    if(COMPANION_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
        get_target_property(sources ${target} SOURCES)
        foreach(pending ${COMPANION_WARNINGS_PENDING})
            if(${CMAKE_SOURCE_DIR}/${pending} IN_LIST sources)
                set_source_files_properties(${CMAKE_SOURCE_DIR}/${pending} TARGET_DIRECTORY ${target}
                                            PROPERTIES COMPILE_OPTIONS -Wno-error)
            endif()
        endforeach()
    endif()
endfunction()
