# Installing and packaging the console: `cmake --install` lays out the tree, `cpack -G DEB`
# builds the Debian package (scripts/package does both and checks the result).
if(NOT TARGET quorvan_client)
  return()
endif()

# The console loads its native library from its executable's folder.
if(TARGET quorvan_native)
  install(TARGETS quorvan_native
          LIBRARY DESTINATION ${QV_INSTALL_PRIVATE_DIR}
          RUNTIME DESTINATION ${QV_INSTALL_PRIVATE_DIR})
endif()

set(CPACK_PACKAGE_NAME "quorvan-console")
set(CPACK_PACKAGE_VENDOR "Quorvan")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvan remote-support operator console")
set(CPACK_PACKAGE_DESCRIPTION
    "The operator side of the Quorvan remote-support service: sign in, see which customer\n\
machines are online, ask one for access and, once granted, watch and drive its screen,\n\
chat, move files both ways and record the session. Persian, right-to-left interface.")
set(CPACK_PACKAGE_CONTACT "Quorvan <packages@quorvan.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies are computed from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no binary links against, so dpkg-shlibdeps cannot see it: Qt's X11 window plugin and
# the icon font the screens draw every icon with are needed to show anything at all.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-material-design-icons-iconfont")
# Loaded at run time when present: OpenH264 (H.264 pictures), the free Tahoma with Persian
# letters, Qt's image plugins (WebP tiles) and its Persian texts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libopenh264-7, fonts-wine, fonts-noto-core, qt6-image-formats-plugins, qt6-translations-l10n")

set(CPACK_GENERATOR "DEB")
include(CPack)
