# Install rules: `cmake --install BUILD --prefix DIR` lays the programs and
# tools out under DIR, and cmake/packaging.cmake turns the same rules into a
# Debian package.
#
#   bin/kiv-tcp-server, bin/kiv-tcp-client       the two programs, renamed
#   bin/kiv-tcp-lab, bin/kiv-tcp-diagram,        relative links into share/
#   bin/kiv-tcp-conform
#   lib/kiv-tcp/kiv-lab-side                     the lab's side program
#   lib/kiv-tcp/libkivwaits.so                   the conformance kit's waits library
#   share/kiv-tcp/tools/lab/, tools/diagram/     the Python tools (tools/model/: the run model they share)
#   share/kiv-tcp/wireshark/kivtcp.lua           the dissector
#   <Wireshark's global Lua plugin folder>/kivtcp.lua
#   share/doc/kiv-tcp/                           README.md (docs/installed.md), docs/,
#                                                copyright, changelog.gz
#   share/man/man1/                              the manual pages (KIV_PACKAGE_DOCS)
#
# The paths are fixed, not taken from GNUInstallDirs: the tools find each
# other by these relative paths (kiv-lab looks for the side program at
# ../../../../lib/kiv-tcp/ from its own folder), so a LIBDIR of
# lib/x86_64-linux-gnu would break them. Nothing here names the build tree:
# an installed copy keeps working once the checkout is gone.

set(KIV_INSTALL_DATA share/kiv-tcp)
set(KIV_INSTALL_TOOLS ${KIV_INSTALL_DATA}/tools)
set(KIV_INSTALL_PRIVATE lib/kiv-tcp)
set(KIV_INSTALL_DOC share/doc/kiv-tcp)

# Folders 755 whatever the umask of the one who installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The programs keep their names `server` and `client` in the build tree (the
# tests and scripts run them there) and take the project's names on PATH,
# where `server` and `client` would clash with other packages. install(PROGRAMS)
# of the built file with RENAME does that in one rule per program: the
# manifest and the package list the installed name, DESTDIR works, and no
# post-install step moves files behind CMake's back. The programs link only
# static libraries of this project, so there is no build-tree RPATH to strip.
install(PROGRAMS $<TARGET_FILE:server> DESTINATION bin RENAME kiv-tcp-server)
install(PROGRAMS $<TARGET_FILE:client> DESTINATION bin RENAME kiv-tcp-client)
# The lab's side program is run by the lab's runner only, never by hand: it
# goes in a private folder, off PATH.
if(TARGET kiv-lab-side)
    install(TARGETS kiv-lab-side RUNTIME DESTINATION ${KIV_INSTALL_PRIVATE})
endif()
# The conformance kit preloads its waits library into the programs it checks,
# and finds it beside the side program. Not a library to link with: no
# version, no link name, not executable.
if(TARGET kivwaits)
    install(TARGETS kivwaits LIBRARY DESTINATION ${KIV_INSTALL_PRIVATE} NAMELINK_SKIP
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# install(PROGRAMS) never strips: the renamed programs are stripped here when
# the install asks for it (`cmake --install --strip`, CPack's
# CPACK_STRIP_FILES), as install(TARGETS) strips its own files; the side
# program once more, for the compiler's .comment and .note sections that a
# plain strip keeps (as Debian's own packages drop them); the kit's waits
# library likewise.
if(CMAKE_STRIP)
    set(stripped bin/kiv-tcp-server bin/kiv-tcp-client)
    if(TARGET kiv-lab-side)
        list(APPEND stripped ${KIV_INSTALL_PRIVATE}/kiv-lab-side)
    endif()
    if(TARGET kivwaits)
        list(APPEND stripped ${KIV_INSTALL_PRIVATE}/libkivwaits.so)
    endif()
    foreach(program IN LISTS stripped)
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}\" COMMAND_ERROR_IS_FATAL ANY)
endif()")
    endforeach()
endif()

# The Python entry scripts are installed with `#!/usr/bin/python3`: Debian's
# python3-* packages (matplotlib for the lab's plots) import only under the
# system's interpreter, and a first python3 on PATH may be another one. The
# copies with the new first line are made at configure time; a change of the
# script, or a script appearing, reconfigures on the next build.
set(KIV_INSTALL_STAGE ${CMAKE_CURRENT_BINARY_DIR}/install-stage)
function(kiv_install_python_tool source_dir destination)
    set(entries ${ARGN})
    foreach(entry IN LISTS entries)
        set(script ${PROJECT_SOURCE_DIR}/${source_dir}/${entry})
        file(READ ${script} text)
        string(REGEX REPLACE "^#![^\n]*" "#!/usr/bin/python3" text "${text}")
        set(staged ${KIV_INSTALL_STAGE}/${source_dir}/${entry})
        # Written only when it changes, so that a reconfigure reinstalls
        # nothing that stayed the same.
        set(old "")
        if(EXISTS ${staged})
            file(READ ${staged} old)
        endif()
        if(NOT old STREQUAL text)
            file(WRITE ${staged} "${text}")
        endif()
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
        install(PROGRAMS ${staged} DESTINATION ${destination})
    endforeach()
endfunction()

# A Python package folder: its sources, without byte-code a run left behind.
function(kiv_install_python_package source_dir destination)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${source_dir} DESTINATION ${destination}
        PATTERN "__pycache__" EXCLUDE
        PATTERN "*.pyc" EXCLUDE
        PATTERN "*.pyo" EXCLUDE)
endfunction()

# A relative symbolic link DIR/<destination>/<name> -> <target>, made in the
# build tree and installed as a link (it dangles there, which is harmless).
function(kiv_install_link target destination name)
    set(link ${KIV_INSTALL_STAGE}/links/${destination}/${name})
    get_filename_component(link_dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${target} ${link} SYMBOLIC)
    install(FILES ${link} DESTINATION ${destination})
endfunction()

# The lab's runner.
kiv_install_python_tool(tools/lab ${KIV_INSTALL_TOOLS}/lab kiv-lab)
kiv_install_python_package(tools/lab/kivlab ${KIV_INSTALL_TOOLS}/lab)
kiv_install_link(../${KIV_INSTALL_TOOLS}/lab/kiv-lab bin kiv-tcp-lab)

# The diagram renderer and its exchange runner.
kiv_install_python_tool(tools/diagram ${KIV_INSTALL_TOOLS}/diagram kiv-diagram kiv-exchange)
kiv_install_python_package(tools/diagram/kivdiagram ${KIV_INSTALL_TOOLS}/diagram)
kiv_install_link(../${KIV_INSTALL_TOOLS}/diagram/kiv-diagram bin kiv-tcp-diagram)

# The run model, read by the lab, the renderer, the page and the conformance kit
# from ../model beside their own folders.
kiv_install_python_package(tools/model/kivrun ${KIV_INSTALL_TOOLS}/model)

# The conformance kit. It finds the lab's side program (its reference) at
# ../../../../lib/kiv-tcp/ from its own folder, as the lab does.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/conform/kiv-conform)
    kiv_install_python_tool(tools/conform ${KIV_INSTALL_TOOLS}/conform kiv-conform)
    kiv_install_python_package(tools/conform/kivconform ${KIV_INSTALL_TOOLS}/conform)
    kiv_install_link(../${KIV_INSTALL_TOOLS}/conform/kiv-conform bin kiv-tcp-conform)
endif()

# The run's page (HTML with its script and style), used by the lab and the renderer.
kiv_install_python_package(tools/page/kivpage ${KIV_INSTALL_TOOLS}/page)

# The dissector. The run model reads captures through it, and finds it at
# kivrun/../../wireshark/kivtcp.lua, the place it has in the source tree: a
# link there keeps one copy of the file.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kivtcp.lua DESTINATION ${KIV_INSTALL_DATA}/wireshark)
kiv_install_link(../../wireshark/kivtcp.lua ${KIV_INSTALL_TOOLS}/wireshark kivtcp.lua)

# Wireshark loads every Lua file in its global Lua plugin folder. That folder
# is asked of tshark (`tshark -G folders`) and kept relative to tshark's own
# prefix, so that a package for /usr lands exactly there and another prefix
# gets the same layout under it. Without tshark: lib/<multiarch>/wireshark/plugins,
# Debian's layout.
if(NOT DEFINED KIV_WIRESHARK_PLUGIN_DIR)
    if(CMAKE_LIBRARY_ARCHITECTURE)
        set(plugin_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
    else()
        set(plugin_dir lib/wireshark/plugins)
    endif()
    set(plugin_from "no tshark: the usual Debian folder")
    find_program(KIV_TSHARK tshark)
    if(KIV_TSHARK)
        execute_process(COMMAND ${KIV_TSHARK} -G folders
            OUTPUT_VARIABLE folders ERROR_QUIET RESULT_VARIABLE folders_status TIMEOUT 30)
        if(folders_status EQUAL 0
                AND folders MATCHES "(^|\n)Global Lua Plugins:[ \t]*([^\n]+)"
                AND folders MATCHES "(^|\n)Program:[ \t]*([^\n]+)")
            string(REGEX MATCH "(^|\n)Global Lua Plugins:[ \t]*([^\n]+)" _ "${folders}")
            string(STRIP "${CMAKE_MATCH_2}" global_lua)
            string(REGEX MATCH "(^|\n)Program:[ \t]*([^\n]+)" _ "${folders}")
            string(STRIP "${CMAKE_MATCH_2}" program_dir)
            get_filename_component(tshark_prefix ${program_dir} DIRECTORY)
            file(RELATIVE_PATH relative ${tshark_prefix} ${global_lua})
            if(relative AND NOT relative MATCHES "^\\.\\.")
                set(plugin_dir ${relative})
                set(plugin_from "tshark: ${global_lua}")
            endif()
        endif()
    endif()
    set(KIV_WIRESHARK_PLUGIN_DIR ${plugin_dir} CACHE STRING
        "Wireshark's global Lua plugin folder, relative to the install prefix")
    message(STATUS "Wireshark Lua plugin folder: <prefix>/${KIV_WIRESHARK_PLUGIN_DIR} (${plugin_from})")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kivtcp.lua DESTINATION ${KIV_WIRESHARK_PLUGIN_DIR})

# The documentation: the page for the installed commands as README (the
# checkout's README speaks of scripts/ that an install does not hold), the
# checkout's docs/ for the protocol, the traces and the tools (without the
# manual pages' sources), the licence and the changelog (cmake/docs.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/docs/installed.md DESTINATION ${KIV_INSTALL_DOC} RENAME README.md)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${KIV_INSTALL_DOC}/docs
    PATTERN "man" EXCLUDE
    PATTERN "installed.md" EXCLUDE)
include(${CMAKE_CURRENT_LIST_DIR}/docs.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)
