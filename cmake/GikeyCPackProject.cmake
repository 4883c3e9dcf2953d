# Read by CPack: the .tar.gz holds the programs and their files alone, ready to be unpacked
# onto an image's root (the Debian packages come from debian/, not from CPack).
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL programs)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_PROGRAMS_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
endif()
