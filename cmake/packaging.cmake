# Install and packaging: the wexfill binary, wexfill-merge (joins the caches
# of a run's parts) and wexfill-map (the map page for a cache) with their
# manual pages, the example configuration, an example systemd service and
# timer and, as a Debian package expects, the copyright file and the package
# changelog. The demo upstream and the tests have no install rules, so they
# stay out of every package.

include(GNUInstallDirs)

set(WEXFILL_PACKAGE_MAINTAINER "wexfill maintainers <wexfill@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
# The Debian revision of the package; the changelog's first entry must name
# the same version.
set(WEXFILL_PACKAGE_RELEASE 1)
set(WEXFILL_PACKAGE_VERSION ${PROJECT_VERSION}-${WEXFILL_PACKAGE_RELEASE})

set(WEXFILL_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WEXFILL_CHANGELOG} ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${WEXFILL_CHANGELOG} wexfill_changelog_head LIMIT_COUNT 1)
if(NOT wexfill_changelog_head MATCHES "^wexfill \\(${WEXFILL_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is not for version ${WEXFILL_PACKAGE_VERSION}")
endif()

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE: from the permission notice on, one space in front of
# every line and a dot on the empty ones.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE wexfill_license)
string(FIND "${wexfill_license}" "Permission is hereby granted" wexfill_notice)
string(SUBSTRING "${wexfill_license}" ${wexfill_notice} -1 wexfill_license)
string(STRIP "${wexfill_license}" wexfill_license)
string(REPLACE "\n\n" "\n.\n" wexfill_license "${wexfill_license}")
string(REPLACE "\n" "\n " WEXFILL_LICENSE_TEXT " ${wexfill_license}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in copyright @ONLY)

# Debian ships manual pages and changelogs gzipped, without a name or time
# stamp in the header so that every build gives the same bytes.
find_program(WEXFILL_GZIP gzip REQUIRED)
function(wexfill_gzip source name)
  add_custom_command(OUTPUT ${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${name}
    COMMAND ${WEXFILL_GZIP} -9nf ${name}
    DEPENDS ${source}
    VERBATIM)
endfunction()
wexfill_gzip(${PROJECT_SOURCE_DIR}/docs/wexfill.1 wexfill.1)
wexfill_gzip(${PROJECT_SOURCE_DIR}/docs/wexfill-merge.1 wexfill-merge.1)
wexfill_gzip(${PROJECT_SOURCE_DIR}/docs/wexfill-map.1 wexfill-map.1)
wexfill_gzip(${WEXFILL_CHANGELOG} changelog.Debian)
add_custom_target(wexfill-docs ALL DEPENDS wexfill.1.gz wexfill-merge.1.gz wexfill-map.1.gz changelog.Debian.gz)

install(TARGETS wexfill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wexfill.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(TARGETS wexfill-merge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wexfill-merge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET wexfill-map)
  install(TARGETS wexfill-map RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wexfill-map.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES config.example.toml ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/examples/wexfill-seed.service packaging/examples/wexfill-seed.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Files only the Debian package has: cpack installs this component too,
# `cmake --install` only when asked for it.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME wexfill
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};wexfill;Unspecified;/" "${CMAKE_BINARY_DIR};wexfill;debian;/")
set(CPACK_PACKAGE_NAME wexfill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WEXFILL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pre-seed a map tile cache for a geographic region")
set(CPACK_PACKAGE_DESCRIPTION
    "wexfill downloads every Web Mercator XYZ tile that covers a configured
latitude/longitude box over a range of zoom levels from a tile server, with
bounded parallelism, a per-worker pause and back-off on rate limiting. Tiles
are stored as <cache_dir>/<layer>/<z>/<x>/<y>.png with a row in a per-layer
SQLite database, the layout a companion tile server reads. Tiles the cache
already holds fresh are skipped, so runs can be repeated.
.
wexfill-merge joins the caches of the parts of a run, seeded on several
machines, into one.
.
wexfill-map shows a layer's cache on a map page in the browser.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WEXFILL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WEXFILL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is what dpkg-shlibdeps (package dpkg-dev) derives from the binary,
# plus the libcurl that has the options the client sets: libcurl's symbols
# date from 7.80, but CURLOPT_PROTOCOLS_STR came with 7.85.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# HTTPS upstreams are verified against the system CA store; wexfill-map's
# page loads Leaflet from Debian's copy.
if(TARGET wexfill-map)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, libjs-leaflet")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
endif()

include(CPack)
