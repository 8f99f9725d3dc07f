# The product's identity for the packages: name, version and package name are
# read from the compiled-in configuration, their one written copy, so that the
# packages and the desktop files cannot drift from what the client reports.
set(_tavik_configuration "${CMAKE_SOURCE_DIR}/src/config/configuration.cpp")
file(READ "${_tavik_configuration}" _tavik_configuration_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tavik_configuration}")

foreach(_tavik_field IN ITEMS "kProductName = \"([^\"]+)\";TAVIK_PRODUCT_NAME"
                              "kVersion = \"([^\"]+)\";TAVIK_VERSION"
                              "\\.package_name = \"([^\"]+)\";TAVIK_PACKAGE_NAME")
  list(GET _tavik_field 0 _tavik_pattern)
  list(GET _tavik_field 1 _tavik_variable)
  if(NOT _tavik_configuration_text MATCHES "${_tavik_pattern}")
    message(FATAL_ERROR "packaging: no match for '${_tavik_pattern}' in ${_tavik_configuration}")
  endif()
  set(${_tavik_variable} "${CMAKE_MATCH_1}")
endforeach()

# The configuration leaves summary and description empty; the packages and
# the software-centre entry need them, so they are written here, once.
set(TAVIK_SUMMARY "Desktop client for the Tavik workspace")
set(TAVIK_DESCRIPTION
    "Tavik for the Linux desktop opens the hosted Tavik workspace in its own window, signs in through the default web browser, shows desktop notifications for new activity while the window is in the background and keeps running in the system tray.")
set(TAVIK_HOMEPAGE "https://${TAVIK_WEBSITE_HOST}/")
set(TAVIK_MAINTAINER "Tavik <support@${TAVIK_PRODUCT_DOMAIN}>")
# No licence file exists in the repository: the software is not offered under
# a public licence.
set(TAVIK_LICENSE "LicenseRef-proprietary")
# The release date of the version above, for the AppStream release entry.
set(TAVIK_RELEASE_DATE "2026-12-17")
