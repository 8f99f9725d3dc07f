# Debian and RPM packages of the client, made with CPack from a build
# configured for that kind (-DTAVIK_PACKAGE_KIND=deb or rpm), so that the
# packaged executable reports how it was installed. scripts/packages drives it.
include(${CMAKE_SOURCE_DIR}/packaging/identity.cmake)

set(CPACK_PACKAGE_NAME "${TAVIK_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${TAVIK_VERSION}")
set(CPACK_PACKAGE_VENDOR "${TAVIK_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "${TAVIK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TAVIK_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION "${TAVIK_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TAVIK_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)
# A package made from a build of another kind would report the wrong kind.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/packaging/cpack-kind-check.cmake")
set(CPACK_TAVIK_PACKAGE_KIND "${TAVIK_PACKAGE_KIND}")

if(TAVIK_PACKAGE_KIND STREQUAL "deb")
  set(CPACK_GENERATOR DEB)
elseif(TAVIK_PACKAGE_KIND STREQUAL "rpm")
  set(CPACK_GENERATOR RPM)
else()
  set(CPACK_GENERATOR "")
endif()

# Debian: dependencies from dpkg-shlibdeps, file tavik-desktop_<version>_<arch>.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVIK_MAINTAINER}")
# The control file's long description (CPack puts the summary before it), in
# lines that fit a terminal.
string(REPLACE " " ";" _tavik_words "${TAVIK_DESCRIPTION}")
set(_tavik_line "")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "")
foreach(_tavik_word IN LISTS _tavik_words)
  string(LENGTH "${_tavik_line} ${_tavik_word}" _tavik_length)
  if(_tavik_line AND _tavik_length GREATER 72)
    string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_tavik_line}\n")
    set(_tavik_line "${_tavik_word}")
  elseif(_tavik_line)
    string(APPEND _tavik_line " ${_tavik_word}")
  else()
    set(_tavik_line "${_tavik_word}")
  endif()
endforeach()
string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_tavik_line}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Spell checking needs a dictionary: the locale's, which a desktop installs
# with the language, or English, the one the client falls back to.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hunspell-en-us | hunspell-dictionary")
if(TAVIK_PACKAGE_KIND STREQUAL "deb")
  # Every Debian package carries its copyright notice and changelog.
  execute_process(COMMAND date -u -R -d "${TAVIK_RELEASE_DATE}"
                  OUTPUT_VARIABLE TAVIK_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(SUBSTRING "${TAVIK_RELEASE_DATE}" 0 4 TAVIK_RELEASE_YEAR)
  set(_tavik_deb_docs "${CMAKE_BINARY_DIR}/deb-docs")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/copyright.in "${_tavik_deb_docs}/copyright" @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in "${_tavik_deb_docs}/changelog" @ONLY)
  # Compressed without a time stamp, as Debian ships changelogs.
  execute_process(COMMAND gzip -9 -n -f -k "${_tavik_deb_docs}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${_tavik_deb_docs}/copyright" "${_tavik_deb_docs}/changelog.gz"
          DESTINATION share/doc/${TAVIK_PACKAGE_NAME})
endif()

# RPM: requirements found by rpmbuild from the ELF files, file
# tavik-desktop-<version>-1.<arch>.rpm.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV ON)
set(CPACK_RPM_PACKAGE_LICENSE "${TAVIK_LICENSE}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "${TAVIK_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${TAVIK_DESCRIPTION}")
set(CPACK_RPM_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_RELOCATABLE OFF)
# No debug-info package is made, so no build-id links that would point to one.
# Of rpm's weak dependencies CPack knows only Suggests, which dnf leaves out;
# the dictionary (see the Debian Recommends) goes in the preamble instead.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\nRecommends: hunspell-en-US")
# Folders that the desktop's own packages own; the package lists only its files.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/icons /usr/share/icons/hicolor
    /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps /usr/share/man /usr/share/man/man1)
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size}x${size} /usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()

include(CPack)
