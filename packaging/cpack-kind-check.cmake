# Read by cpack: refuses to package a build whose recorded package kind does
# not match the package being made.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_TAVIK_PACKAGE_KIND STREQUAL "deb")
  message(FATAL_ERROR "a .deb needs a build configured with -DTAVIK_PACKAGE_KIND=deb")
endif()
if(CPACK_GENERATOR STREQUAL "RPM" AND NOT CPACK_TAVIK_PACKAGE_KIND STREQUAL "rpm")
  message(FATAL_ERROR "an .rpm needs a build configured with -DTAVIK_PACKAGE_KIND=rpm")
endif()
