# Runs at install time, where CMAKE_INSTALL_PREFIX is the real prefix.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(COMPANION_PROGRAM "${prefix}/${COMPANION_BINDIR}/ziredo-vuvo-durevuruz")
set(COMPANION_MENU_START "${prefix}/${COMPANION_LIBEXECDIR}/ziredo-vuvo-durevuruz/start-from-menu")
set(desktop_entry "${prefix}/${COMPANION_DATADIR}/applications/ziredo-vuvo-durevuruz.desktop")

foreach(pair "start-from-menu.in|${COMPANION_MENU_START}|755"
             "ziredo-vuvo-durevuruz.desktop.in|${desktop_entry}|644")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    list(GET pair 2 mode)
    message(STATUS "Installing: $ENV{DESTDIR}${target}")
    get_filename_component(dir "$ENV{DESTDIR}${target}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    if(mode STREQUAL "755")
        set(permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    configure_file("${COMPANION_PACKAGING_SRC}/${source}" "$ENV{DESTDIR}${target}" @ONLY
                   FILE_PERMISSIONS ${permissions})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${target}")
endforeach()
