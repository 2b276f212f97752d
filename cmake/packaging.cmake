# The Debian package, made by CPack from the install rules of
# cmake/install.cmake (scripts/package runs it on a Release build).
#
# The package installs under /usr; its file is <name>_<version>_<arch>.deb
# (kiv-tcp_1.0_amd64.deb). Dependencies are Debian package names: the C++
# runtime the programs link against (found by dpkg-shlibdeps when it is
# there), and as recommendations what the lab and the renderer run.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv-tcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KIV-TCP maintainers")
set(KIV_PACKAGE_MAINTAINER "KIV-TCP maintainers <maintainers@kiv-tcp.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "teaching transport protocol over a lossy simulated IP layer")
# The long description, wrapped as Debian wants it (CPack indents each line).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "KIV-TCP is a small connection-oriented transport protocol for learning"
    "and teaching: stop-and-wait with an alternating bit, partial reliability"
    "and a three-way open, over a simulated IP layer on the loopback interface"
    "that drops half of the datagrams on purpose. Every call, PDU and thread"
    "is traced."
    ""
    "The package holds the demonstration programs kiv-tcp-server and"
    "kiv-tcp-client, the lab (kiv-tcp-lab) that runs measured exchanges at"
    "chosen levels, loss rates and periods, the sequence-diagram renderer"
    "(kiv-tcp-diagram) and a Wireshark dissector.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    find_program(KIV_DPKG dpkg)
    if(KIV_DPKG)
        execute_process(COMMAND ${KIV_DPKG} --print-architecture
            OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
endif()

# dpkg-shlibdeps (dpkg-dev) reads the programs' needed libraries and writes
# the versioned Depends; CPack needs `file` to find the ELF files. Without
# them, the libraries every build of these programs needs, unversioned.
find_program(KIV_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(KIV_FILE file)
if(KIV_DPKG_SHLIBDEPS AND KIV_FILE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
# The lab and the renderer are Python 3 with matplotlib (the lab's plots,
# the renderer's pictures); the renderer reads captures through tshark; the
# conformance kit cages the program it checks with bubblewrap and speeds its
# clock up with faketime.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-matplotlib, tshark, bubblewrap, faketime")

# Python writes byte-code beside the tools when root runs them: removed
# before the package's files go.
set(KIV_PACKAGE_TOOLS ${CPACK_PACKAGING_INSTALL_PREFIX}/${KIV_INSTALL_TOOLS})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/prerm.in ${CMAKE_CURRENT_BINARY_DIR}/debian/prerm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
