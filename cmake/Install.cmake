# What `cmake --install` puts in place: the library with its public headers, the host program,
# the CMake package (find_package(iscsilib CONFIG) gives iscsilib::iscsilib) and a pkg-config
# file. Included by the top-level CMakeLists.txt when ISCSILIB_INSTALL is on.
include(CMakePackageConfigHelpers)

set(ISCSILIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/iscsilib)

install(TARGETS iscsilib EXPORT iscsilibTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/iscsilib
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET iscsi-target AND ISCSILIB_BUILD_HOST)
    install(TARGETS iscsi-target RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The example configuration, and the systemd unit that runs the program with it; the unit
    # names the directories installed to, so it is written when installing, as the .pc file.
    install(FILES ${PROJECT_SOURCE_DIR}/examples/iscsi-target.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/iscsi-target)
    install(CODE "
        set(ISCSI_TARGET_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        set(ISCSI_TARGET_EXAMPLE_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/iscsi-target\")
        configure_file(\"${PROJECT_SOURCE_DIR}/apps/iscsi-target/iscsi-target.service.in\"
                       \"${PROJECT_BINARY_DIR}/iscsi-target.service\" @ONLY)
    ")
    # systemd reads units of /usr/local from lib/systemd/system too, whatever the libdir.
    install(FILES ${PROJECT_BINARY_DIR}/iscsi-target.service DESTINATION lib/systemd/system)
endif()

install(EXPORT iscsilibTargets
    NAMESPACE iscsilib::
    DESTINATION ${ISCSILIB_CMAKE_DIR})

# The config finds the same dependencies the library was built with.
set(ISCSILIB_FIND_DEPENDENCIES "")
foreach(dependency IN LISTS ISCSILIB_DEPENDENCIES)
    string(APPEND ISCSILIB_FIND_DEPENDENCIES "find_dependency(${dependency})\n")
endforeach()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/iscsilibConfig.cmake.in
    ${PROJECT_BINARY_DIR}/iscsilibConfig.cmake
    INSTALL_DESTINATION ${ISCSILIB_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/iscsilibConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/iscsilibConfig.cmake
              ${PROJECT_BINARY_DIR}/iscsilibConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/FindISAL.cmake
    DESTINATION ${ISCSILIB_CMAKE_DIR})

# pkg-config: a static library, so Libs names the libraries of ISCSILIB_DEPENDENCIES as well.
set(ISCSILIB_PC_LIBS "-lboost_thread -lboost_system -lboost_date_time -lcrypto -lisal -pthread")
if(ISCSILIB_LIBURING_FOUND)
    string(APPEND ISCSILIB_PC_LIBS " -luring")
endif()
# The prefix is the one installed to, written when installing, so that
# `cmake --install --prefix DIR` gets DIR; everything else is filled in now.
set(ISCSILIB_PC_PREFIX "@ISCSILIB_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/iscsilib.pc.in ${PROJECT_BINARY_DIR}/iscsilib.pc.template
    @ONLY)
install(CODE "
    set(ISCSILIB_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/iscsilib.pc.template\"
                   \"${PROJECT_BINARY_DIR}/iscsilib.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/iscsilib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
