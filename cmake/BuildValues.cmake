# Build-time values. Every host name and key the program uses derives from
# these; the generated header is their only copy in the code.
set(TAVIK_PRODUCT_DOMAIN "tavik.app" CACHE STRING "The product's web domain")
set(TAVIK_WEBSITE_HOST "tavik.app" CACHE STRING "Host of the product website (release feed and files)")
set(TAVIK_UPDATE_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/packaging/update-public-key.pub"
    CACHE FILEPATH "minisign public key file that release signatures must verify with")
set(TAVIK_PACKAGE_KIND "" CACHE STRING "Package kind of the executable: empty, appimage, deb or rpm")
set_property(CACHE TAVIK_PACKAGE_KIND PROPERTY STRINGS "" appimage deb rpm)

set(TAVIK_WORKSPACE_HOST "app.${TAVIK_PRODUCT_DOMAIN}")

# The application identifier: the domain's labels reversed, then "desktop".
string(REPLACE "." ";" domain_labels "${TAVIK_PRODUCT_DOMAIN}")
list(REVERSE domain_labels)
list(APPEND domain_labels desktop)
list(JOIN domain_labels "." TAVIK_APPLICATION_ID)

# The key travels as the base64 of the whole key file, comment line included.
execute_process(COMMAND base64 -w0 "${TAVIK_UPDATE_PUBKEY_FILE}"
                OUTPUT_VARIABLE TAVIK_UPDATE_PUBKEY OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVIK_UPDATE_PUBKEY_FILE}")

configure_file("${CMAKE_SOURCE_DIR}/src/config/build_values.h.in"
               "${CMAKE_BINARY_DIR}/generated/config/build_values.h" @ONLY)
include_directories("${CMAKE_BINARY_DIR}/generated")
