# The installed documents beside the programs: the Debian copyright file
# made from LICENSE, the changelog, and the manual pages made from
# docs/man/*.1.scd. The copyright file is plain text written at configure
# time; the changelog and the manual pages need scdoc and gzip, so they are
# built only with KIV_PACKAGE_DOCS (the package preset turns it on), and the
# demo still needs nothing but a compiler and CMake.

set(KIV_DOCS_STAGE ${CMAKE_CURRENT_BINARY_DIR}/install-stage/doc)

# A vendored library adds its own stanza (Files:, Copyright:, License: and
# the licence's text, see kiv_copyright_text) before the install rules are
# read:  set_property(GLOBAL APPEND PROPERTY KIV_VENDORED_STANZAS "...")

# A licence text as a copyright file's continuation lines: each line
# indented by one space, an empty line written " .".
function(kiv_copyright_text out text)
    string(REGEX REPLACE "\n+$" "" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(body "")
    foreach(line IN LISTS lines)
        if(line STREQUAL "")
            string(APPEND body " .\n")
        else()
            string(APPEND body " ${line}\n")
        endif()
    endforeach()
    set(${out} "${body}" PARENT_SCOPE)
endfunction()

# LICENSE: a title line ("MIT License"), an empty line, the copyright line,
# an empty line, the permission notice. Debian calls this licence Expat.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*)$")
    message(FATAL_ERROR "LICENSE: expected \"MIT License\", a copyright line and the notice")
endif()
set(kiv_copyright_holder "${CMAKE_MATCH_1}")
kiv_copyright_text(kiv_licence_body "${CMAKE_MATCH_2}")
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: KIV-TCP
Comment: Generated from the project's LICENSE when the package is built.

Files: *
Copyright: ${kiv_copyright_holder}
License: Expat
${kiv_licence_body}")
get_property(stanzas GLOBAL PROPERTY KIV_VENDORED_STANZAS)
foreach(stanza IN LISTS stanzas)
    string(APPEND copyright "\n${stanza}")
endforeach()
file(CONFIGURE OUTPUT ${KIV_DOCS_STAGE}/copyright CONTENT "${copyright}" @ONLY)
install(FILES ${KIV_DOCS_STAGE}/copyright DESTINATION ${KIV_INSTALL_DOC})

option(KIV_PACKAGE_DOCS "Build and install the manual pages and the changelog (needs scdoc and gzip)" OFF)
if(NOT KIV_PACKAGE_DOCS)
    return()
endif()
find_program(KIV_SCDOC scdoc)
find_program(KIV_GZIP gzip)
if(NOT KIV_SCDOC OR NOT KIV_GZIP)
    message(FATAL_ERROR "the manual pages need scdoc and gzip: sudo apt-get install scdoc gzip")
endif()

# gzip -9n: the best compression and no name or time in the header, as
# Debian wants its manual pages and changelogs (and the same bytes on every
# build).
set(KIV_DOC_FILES "")
set(changelog_gz ${KIV_DOCS_STAGE}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_LIST_DIR}/debian/changelog -DOUT=${changelog_gz}
        -DGZIP=${KIV_GZIP} -P ${CMAKE_CURRENT_LIST_DIR}/docs-make.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${CMAKE_CURRENT_LIST_DIR}/docs-make.cmake
    COMMENT "Compressing the changelog")
list(APPEND KIV_DOC_FILES ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${KIV_INSTALL_DOC})

file(GLOB pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1.scd)
foreach(page IN LISTS pages)
    get_filename_component(name ${page} NAME_WLE)  # kiv-tcp-server.1
    # The conformance kit's page goes with the kit.
    if(name STREQUAL "kiv-tcp-conform.1" AND NOT EXISTS ${PROJECT_SOURCE_DIR}/tools/conform/kiv-conform)
        continue()
    endif()
    set(out ${KIV_DOCS_STAGE}/man/${name}.gz)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DIN=${page} -DOUT=${out} -DSCDOC=${KIV_SCDOC} -DGZIP=${KIV_GZIP}
            -P ${CMAKE_CURRENT_LIST_DIR}/docs-make.cmake
        DEPENDS ${page} ${CMAKE_CURRENT_LIST_DIR}/docs-make.cmake
        COMMENT "Manual page ${name}")
    list(APPEND KIV_DOC_FILES ${out})
    install(FILES ${out} DESTINATION share/man/man1)
endforeach()
add_custom_target(kiv-docs ALL DEPENDS ${KIV_DOC_FILES})
