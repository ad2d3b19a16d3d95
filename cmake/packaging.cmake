# Install and packaging: the wexfill binary (installed to bin by the top-level
# file), its manual page and the example configuration. The demo upstream and
# the tests have no install rules, so they stay out of every package.

include(GNUInstallDirs)

# Debian wants manual pages gzipped; man reads both forms. Compressed when
# configuring, so that installing needs no build target beyond wexfill.
set(WEXFILL_MANPAGE_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/docs/wexfill.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WEXFILL_MANPAGE_SOURCE})
find_program(WEXFILL_GZIP gzip)
set(WEXFILL_MANPAGE ${WEXFILL_MANPAGE_SOURCE})
if(WEXFILL_GZIP)
  execute_process(
    COMMAND ${WEXFILL_GZIP} -9 -n -c ${WEXFILL_MANPAGE_SOURCE}
    OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/wexfill.1.gz
    RESULT_VARIABLE wexfill_gzip_result)
  if(wexfill_gzip_result EQUAL 0)
    set(WEXFILL_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/wexfill.1.gz)
  endif()
endif()
install(FILES ${WEXFILL_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES config.example.toml DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(WEXFILL_PACKAGE_MAINTAINER "wexfill maintainers <wexfill@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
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
already holds fresh are skipped, so runs can be repeated.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WEXFILL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# HTTPS upstreams are verified against the system CA store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# dpkg-shlibdeps (package dpkg-dev) derives exact dependencies from the
# binary; without it, name the Debian 12 libraries the binary links.
# libcurl is loaded at run time (dlopen), so dpkg-shlibdeps cannot see it:
# it is always named here. 7.85 brought the protocol allow-lists used.
find_program(WEXFILL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(WEXFILL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85)")
  # dpkg-shlibdeps does not see that the loader must know packed relative
  # relocations (GLIBC_ABI_DT_RELR, glibc 2.36).
  if(WEXFILL_HAVE_PACKED_RELOCS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.36)")
  endif()
else()
  # SQLite, fmt, spdlog and toml++ are built in (static archive, header-only).
  # Packed relative relocations need glibc 2.36.
  if(WEXFILL_HAVE_PACKED_RELOCS)
    set(WEXFILL_LIBC_DEPENDS "libc6 (>= 2.36)")
  else()
    set(WEXFILL_LIBC_DEPENDS "libc6 (>= 2.34)")
  endif()
  if(WEXFILL_STATIC_RUNTIME)
    set(WEXFILL_CXX_DEPENDS "")
  else()
    set(WEXFILL_CXX_DEPENDS ", libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
  endif()
  if(WEXFILL_SQLITE3_ARCHIVE)
    set(WEXFILL_SQLITE3_DEPENDS "")
  else()
    set(WEXFILL_SQLITE3_DEPENDS ", libsqlite3-0 (>= 3.24)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "${WEXFILL_LIBC_DEPENDS}${WEXFILL_CXX_DEPENDS}, libcurl4 (>= 7.85)${WEXFILL_SQLITE3_DEPENDS}")
endif()

include(CPack)
