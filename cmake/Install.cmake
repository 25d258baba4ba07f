# Installs the library, its public headers, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS QVManifestSynchronizer EXPORT QVManifestSynchronizerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qvmanifestsync DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QVManifestSynchronizerTargets
  NAMESPACE QVManifestSynchronizer::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QVManifestSynchronizer)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QVManifestSynchronizerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QVManifestSynchronizerConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QVManifestSynchronizer)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QVManifestSynchronizerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QVManifestSynchronizerConfig.cmake
  ${PROJECT_BINARY_DIR}/QVManifestSynchronizerConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QVManifestSynchronizer)

# The pkg-config file finds its prefix relative to itself, so the tree can be moved.
file(RELATIVE_PATH QV_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvmanifestsync.pc.in ${PROJECT_BINARY_DIR}/qvmanifestsync.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvmanifestsync.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
