# The kit as an SDK: `cmake --install build --prefix DIR` gives
#   bin/bqsim, lib/libmx.so, lib/libmex.so, blocks/ (our three blocks),
#   include/bqkit/{simstruc.h,simulink.c and its pieces simulink_*.c},
#   include/bqkit/mex/{mex.h,matrix.h},
#   share/bqkit/blocks.map, lib/cmake/BqKit/ and lib/pkgconfig/bqkit.pc;
#   with BQ_XCOS, lib/libbq_xcos{,_host}.so and share/bqkit/xcos/ (xcos/).
# The mex headers sit in a folder of their own so that an Octave build of a
# block finds Octave's mex.h and not ours.
include(CMakePackageConfigHelpers)

install(TARGETS bqsim RUNTIME DESTINATION bin)
install(TARGETS ${BQ_ALL_BLOCKS} LIBRARY DESTINATION blocks)
install(TARGETS mx mex bq_kit EXPORT BqKitTargets LIBRARY DESTINATION lib)
install(FILES platform/kit/include/simstruc.h platform/kit/src/simulink.c
              platform/kit/src/simulink_methods.c platform/kit/src/simulink_host.c
              platform/kit/src/simulink_cmdline.c
        DESTINATION include/bqkit)
install(FILES platform/mex/include/mex.h platform/mex/include/matrix.h
        DESTINATION include/bqkit/mex)
install(FILES ${BQ_KIT_EXPORT_MAP} DESTINATION share/bqkit)
install(EXPORT BqKitTargets NAMESPACE BqKit:: DESTINATION lib/cmake/BqKit)

configure_package_config_file(cmake/BqKitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/BqKitConfig.cmake INSTALL_DESTINATION lib/cmake/BqKit)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/BqKitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/BqKitConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/BqKitConfigVersion.cmake
              cmake/Blocks.cmake cmake/Octave.cmake
        DESTINATION lib/cmake/BqKit)

configure_file(cmake/bqkit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/bqkit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bqkit.pc DESTINATION lib/pkgconfig)
