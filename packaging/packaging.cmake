# Debian packages, made with `cpack -G DEB` from the same build:
#   tarvik                the client, its manual page and completion scripts
#   tarvik-local-service  the local stand-in service, for development and tests
# Library dependencies come from dpkg-shlibdeps.

set(TARVIK_PACKAGE_MAINTAINER "tarvik developers <tarvik@zentrel.example>"
  CACHE STRING "Maintainer named in the Debian packages and their changelog")

# Every Debian package carries its copyright file and a compressed changelog
# under /usr/share/doc/<package>/.
string(TIMESTAMP TARVIK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
find_program(TARVIK_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${TARVIK_GZIP} -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(tarvik_package_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)

function(tarvik_package_docs package component)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} ${ARGN})
endfunction()

tarvik_package_docs(tarvik client)
set(CPACK_COMPONENTS_ALL client)
if(TARGET tarvik-local-service)
  tarvik_package_docs(tarvik-local-service service EXCLUDE_FROM_ALL)
  list(APPEND CPACK_COMPONENTS_ALL service)
  # The service's page comes from its own --help (help2man, when installed).
  find_program(TARVIK_HELP2MAN help2man)
  if(TARVIK_HELP2MAN)
    set(service_page ${PROJECT_BINARY_DIR}/packaging/tarvik-local-service.1)
    add_custom_command(OUTPUT ${service_page}.gz
      COMMAND ${TARVIK_HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
        "--name=local stand-in for the tarvik model-repository service"
        --output=${service_page} $<TARGET_FILE:tarvik-local-service>
      COMMAND ${TARVIK_GZIP} -9nf ${service_page}
      DEPENDS tarvik-local-service
      COMMENT "Generating the manual page tarvik-local-service(1)"
      VERBATIM)
    add_custom_target(tarvik_service_page ALL DEPENDS ${service_page}.gz)
    install(FILES ${service_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service EXCLUDE_FROM_ALL)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_CONTACT "${TARVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tarvik)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tarvik)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "command-line client for a model-repository service
tarvik lists the models that an API key may access, shows one model's
metadata and file tree, uploads files and directories in resumable
multi-part sessions (reusing content the service already holds, by MD5),
downloads a model, a directory or one file with resume from .part files,
deletes paths or whole models, and diagnoses the local configuration
(tarvik doctor). The API key is read from ~/.ZAVR/server.conf or the
environment variable TARVIK_API_KEY.")

# dpkg-shlibdeps sees only the library functions called, not the options
# passed to curl_easy_setopt, so it asks for an older libcurl4 than the
# client needs; the real minimum is declared here and merged with its list.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcurl4 (>= ${TARVIK_MIN_CURL_VERSION})")
# The bash completion is loaded by bash-completion; without it Tab does nothing.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "bash-completion")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tarvik-local-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "local stand-in for the tarvik model-repository service
tarvik-local-service answers the model-repository API that tarvik uses on
127.0.0.1, keeping models and upload sessions in a local data directory,
so that every tarvik command can run end to end on one machine without an
account. It is a development and test tool, not a production server.")

include(CPack)
