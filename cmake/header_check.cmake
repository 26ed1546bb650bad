# Every header the layers share compiles alone and, in the Windows build,
# without <windows.h> or <winsock2.h>: only the platform folder and the
# server's own Asio glue may pull them in.
function(companion_header_check target)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${COMPANION_DIR} ${COMPANION_DIR}/*.h)
    list(FILTER headers EXCLUDE REGEX "^platform/")
    # Asio's own headers include the system's socket headers.
    list(REMOVE_ITEM headers http/peer_owner.h http/socket_stream.h)
    set(sources)
    foreach(header ${headers})
        string(MAKE_C_IDENTIFIER ${header} name)
        set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${name}.cpp)
        file(CONFIGURE OUTPUT ${source} CONTENT
"#include \"${header}\"
#if defined(_WINDOWS_) || defined(_WINSOCK2API_) || defined(_WINDOWS_H)
#error \"${header} pulls in <windows.h>\"
#endif
")
        list(APPEND sources ${source})
    endforeach()
    add_library(${target} OBJECT ${sources})
    target_link_libraries(${target} PRIVATE companion_core)
endfunction()
