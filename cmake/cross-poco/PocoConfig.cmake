# Poco for a cross build. Debian's libpoco-dev cannot be installed for two architectures at
# once (installing it for the board's removes the native one), so the headers come from the
# native package, which the cross compiler finds in /usr/include, and the library from the
# board architecture's runtime package (libpocofoundation80:ARCH, scripts/install-cross-deps).
find_library(VARDO_POCO_FOUNDATION NAMES libPocoFoundation.so.80
             PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VARDO_POCO_FOUNDATION OR NOT EXISTS /usr/include/Poco/Foundation.h)
  set(Poco_FOUND FALSE)
  return()
endif()
if(NOT TARGET Poco::Foundation)
  add_library(Poco::Foundation SHARED IMPORTED)
  set_target_properties(Poco::Foundation PROPERTIES
    IMPORTED_LOCATION ${VARDO_POCO_FOUNDATION}
    INTERFACE_COMPILE_DEFINITIONS "POCO_ENABLE_CPP11;POCO_ENABLE_CPP14;POCO_HAVE_FD_EPOLL;POCO_OS_FAMILY_UNIX;POCO_UNBUNDLED")
endif()
set(Poco_Foundation_FOUND TRUE)
set(Poco_FOUND TRUE)
