# The Wayland desktops: client code for the protocols they bind, generated from
# the XML that Debian ships (and, for the two virtual-input protocols Debian
# does not ship, from protocols/), plus libwayland-client, xkbcommon and sd-bus.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
set(PLASMA_PROTOCOLS_DIR /usr/share/plasma-wayland-protocols)

set(COMPANION_WAYLAND_GEN ${CMAKE_BINARY_DIR}/wayland-protocols)
file(MAKE_DIRECTORY ${COMPANION_WAYLAND_GEN})

add_library(companion_wayland_protocols STATIC)
foreach(xml
        ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml
        ${PLASMA_PROTOCOLS_DIR}/kde-output-order-v1.xml
        ${PROJECT_SOURCE_DIR}/protocols/wlr-virtual-pointer-unstable-v1.xml
        ${PROJECT_SOURCE_DIR}/protocols/virtual-keyboard-unstable-v1.xml)
    get_filename_component(name ${xml} NAME_WE)
    set(header ${COMPANION_WAYLAND_GEN}/${name}-client-protocol.h)
    set(code ${COMPANION_WAYLAND_GEN}/${name}-protocol.c)
    add_custom_command(OUTPUT ${header}
        COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
        DEPENDS ${xml} VERBATIM)
    add_custom_command(OUTPUT ${code}
        COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
        DEPENDS ${xml} VERBATIM)
    target_sources(companion_wayland_protocols PRIVATE ${header} ${code})
endforeach()
target_include_directories(companion_wayland_protocols SYSTEM PUBLIC ${COMPANION_WAYLAND_GEN})
target_link_libraries(companion_wayland_protocols PUBLIC PkgConfig::WAYLAND_CLIENT)

target_link_libraries(companion_platform INTERFACE
    companion_wayland_protocols PkgConfig::XKBCOMMON PkgConfig::LIBSYSTEMD)
