# Header-only libraries (Boost.Beast/Asio, fmt) serve both builds;
# the platform libraries differ.
add_library(companion_deps INTERFACE)
add_library(companion_platform INTERFACE)
find_package(Threads REQUIRED)

if(WIN32)
    # The cross build sees only these headers, never the rest of /usr/include.
    set(COMPANION_XINCLUDE ${CMAKE_BINARY_DIR}/xinclude)
    file(MAKE_DIRECTORY ${COMPANION_XINCLUDE})
    foreach(dir boost fmt)
        if(NOT EXISTS ${COMPANION_XINCLUDE}/${dir})
            file(CREATE_LINK /usr/include/${dir} ${COMPANION_XINCLUDE}/${dir} SYMBOLIC)
        endif()
    endforeach()
    target_include_directories(companion_deps SYSTEM INTERFACE ${COMPANION_XINCLUDE})
    target_compile_definitions(companion_deps INTERFACE
        FMT_HEADER_ONLY _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
    target_link_libraries(companion_platform INTERFACE ws2_32 mswsock winhttp advapi32 Threads::Threads)
    target_link_options(companion_platform INTERFACE -static)
else()
    find_package(Boost 1.81 REQUIRED)
    find_package(fmt REQUIRED)
    find_package(X11 REQUIRED)
    find_package(CURL REQUIRED)
    target_link_libraries(companion_deps INTERFACE Boost::headers fmt::fmt)
    target_link_libraries(companion_platform INTERFACE
        X11::X11 X11::X11_xcb X11::xcb X11::xcb_randr X11::Xrandr X11::Xtst X11::Xi X11::Xext CURL::libcurl Threads::Threads)
    include(${CMAKE_CURRENT_LIST_DIR}/wayland.cmake)
endif()
target_compile_definitions(companion_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)
