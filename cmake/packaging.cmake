# Install rules and the packages built from them by CPack:
#   cmake --build build/linux --target package    -> the Debian package
#   cmake --build build/windows --target package  -> the Windows zip
# Their sources live in packaging/.
include(GNUInstallDirs)

set(COMPANION_MAINTAINER "ziredo-vuvo-durevuruz authors <ziredo-vuvo-durevuruz@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(COMPANION_PACKAGING_SRC ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH COMPANION_PACKAGING_SRC)
set(COMPANION_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${COMPANION_PACKAGING_OUT})
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Release builds on Linux are hardened as Debian builds its own packages:
# checked string and memory calls, stack protector, read-only relocations
# bound at start. The program faces whatever a web page sends it.
if(NOT WIN32)
    target_compile_options(companion_core PUBLIC
        "$<$<CONFIG:Release>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-fstack-protector-strong>")
    target_link_options(ziredo-vuvo-durevuruz PRIVATE "$<$<CONFIG:Release>:LINKER:-z,relro,-z,now>")
endif()

# The changelog names the version as well: it has to be the project's. Its
# newest entry also dates the manual page.
file(STRINGS ${COMPANION_PACKAGING_SRC}/changelog companion_changelog_head LIMIT_COUNT 1)
if(NOT companion_changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
file(STRINGS ${COMPANION_PACKAGING_SRC}/changelog companion_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT companion_changelog_trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "packaging/changelog: no date in its newest entry")
endif()
set(companion_day ${CMAKE_MATCH_1})
set(companion_year ${CMAKE_MATCH_3})
set(companion_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND companion_months ${CMAKE_MATCH_2} companion_month)
math(EXPR companion_month "${companion_month} + 1")
string(REGEX REPLACE "^([0-9])$" "0\\1" companion_month ${companion_month})
string(REGEX REPLACE "^([0-9])$" "0\\1" companion_day ${companion_day})
set(COMPANION_RELEASE_DATE "${companion_year}-${companion_month}-${companion_day}")

# The licence once, in LICENSE; the packages carry it in their own forms.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE companion_license)

if(WIN32)
    install(TARGETS ziredo-vuvo-durevuruz RUNTIME DESTINATION .)
    # The version in the program's file properties, too.
    enable_language(RC)
    configure_file(${COMPANION_PACKAGING_SRC}/version.rc.in ${COMPANION_PACKAGING_OUT}/version.rc @ONLY)
    target_sources(ziredo-vuvo-durevuruz PRIVATE ${COMPANION_PACKAGING_OUT}/version.rc)
    # Plain text for Windows users: CRLF line ends, read by any editor.
    file(READ ${COMPANION_PACKAGING_SRC}/README-windows.txt companion_readme)
    file(CONFIGURE OUTPUT ${COMPANION_PACKAGING_OUT}/README.txt CONTENT "${companion_readme}"
         @ONLY NEWLINE_STYLE CRLF)
    file(CONFIGURE OUTPUT ${COMPANION_PACKAGING_OUT}/LICENSE.txt CONTENT "${companion_license}"
         @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${COMPANION_PACKAGING_OUT}/README.txt ${COMPANION_PACKAGING_OUT}/LICENSE.txt DESTINATION .)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
    # Windows' "Extract all" makes the folder itself.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    install(TARGETS ziredo-vuvo-durevuruz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # A stripped install (the package's) also drops the compiler's notes, as
    # Debian's own packages do.
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ziredo-vuvo-durevuruz\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")

    # Manual page and changelog, compressed as Debian wants them: at most,
    # without name or time stamp.
    configure_file(${COMPANION_PACKAGING_SRC}/ziredo-vuvo-durevuruz.1.in
                   ${COMPANION_PACKAGING_OUT}/ziredo-vuvo-durevuruz.1 @ONLY)
    configure_file(${COMPANION_PACKAGING_SRC}/changelog ${COMPANION_PACKAGING_OUT}/changelog COPYONLY)
    set(companion_compressed)
    foreach(doc ziredo-vuvo-durevuruz.1 changelog)
        add_custom_command(
            OUTPUT ${COMPANION_PACKAGING_OUT}/${doc}.gz
            COMMAND gzip -9 -n -k -f ${COMPANION_PACKAGING_OUT}/${doc}
            DEPENDS ${COMPANION_PACKAGING_OUT}/${doc}
            VERBATIM)
        list(APPEND companion_compressed ${COMPANION_PACKAGING_OUT}/${doc}.gz)
    endforeach()
    add_custom_target(companion_package_docs ALL DEPENDS ${companion_compressed})
    install(FILES ${COMPANION_PACKAGING_OUT}/ziredo-vuvo-durevuruz.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${COMPANION_PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

    # Debian's machine-readable copyright: the header, then LICENSE indented.
    file(READ ${COMPANION_PACKAGING_SRC}/copyright.in companion_copyright)
    string(STRIP "${companion_license}" companion_license_text)
    string(REGEX REPLACE "^MIT License\n\nCopyright [^\n]*\n\n" "" companion_license_text "${companion_license_text}")
    string(REPLACE "\n\n" "\n.\n" companion_license_text "${companion_license_text}")
    string(REPLACE "\n" "\n " companion_license_text "${companion_license_text}")
    string(APPEND companion_copyright "\nLicense: Expat\n ${companion_license_text}\n")
    file(CONFIGURE OUTPUT ${COMPANION_PACKAGING_OUT}/copyright CONTENT "${companion_copyright}" @ONLY)
    install(FILES ${COMPANION_PACKAGING_OUT}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

    install(FILES ${COMPANION_PACKAGING_SRC}/ziredo-vuvo-durevuruz.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    # The menu entry and its starter name absolute paths, known only when
    # installing (CPack installs under /usr, a user perhaps under /usr/local).
    install(CODE "
        set(COMPANION_PACKAGING_SRC \"${COMPANION_PACKAGING_SRC}\")
        set(COMPANION_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
        set(COMPANION_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
        set(COMPANION_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
    install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_menu_entry.cmake)

    set(CPACK_GENERATOR DEB)
    # Installed through DESTDIR, so that the install sees its real prefix.
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_INSTALL_PREFIX /usr)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${COMPANION_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # xdg-open opens the web client in the browser.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Rezura Rode's web client runs in a browser on the PC; this console program
is its bridge to the desktop. It finds the cast server on the local
network, lists the PC's monitors, opens the web client in the browser and
serves a helper on 127.0.0.1:8086 only. Through it the web client reads the
monitors, picks one and, while remote control is allowed, drives the PC's
mouse and keyboard.

It works on X11, on Wayland desktops (KDE Plasma, GNOME) through the
desktop portal, and on wlroots compositors such as Sway. A menu entry opens
it in a terminal.")
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the ziredo-vuvo-durevuruz authors")
set(CPACK_PACKAGE_CONTACT "${COMPANION_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the Rezura Rode casting service")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
