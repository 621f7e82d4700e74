# What `cmake --install` lays out under the prefix, all paths relative to it:
#
#   include/zinq/*.h                 the public C API
#   lib/libzinq.so -> .so.0 -> .so.0.1.0   the client library with its soname links
#   lib/libzinqsd.so (and its links) the secure link library, loaded beside libzinq
#   lib/libzinqft.so (and its links) the fault-tolerance library, loaded beside libzinq
#   lib/libzinqcm.so (and its links) certified messaging, loaded beside libzinq
#   lib/libzinqcmq.so (and its links) the distributed queue, loaded beside libzinq and libzinqcm
#   lib/pkgconfig/zinq.pc            for pkg-config
#   lib/cmake/zinq/                  for find_package(zinq): the imported target zinq::zinq
#   bin/qzd, qzsd, qzrd, qzsrd and their -pgm twins   the daemon programs
#   bin/qzcache                      the last value cache
#   lib/zinq/libzinqnative.so, libzinqnativesd.so   the Java natives, loaded by a Java VM
#                                    (RUNPATH $ORIGIN/.. finds libzinq beside them)
#   lib/zinq/libzinqj.so, libzinqjsd.so   the older generation's Java natives, the same way
#   libexec/zinq/                    reserved: helper programs the daemons start (the TLS binder)
#
# lib/ is CMAKE_INSTALL_LIBDIR (lib unless the prefix is /usr on a multiarch system). Nothing
# from the tests, the benchmarks or the examples is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZINQ_INSTALL_ADDONDIR ${CMAKE_INSTALL_LIBDIR}/zinq
    CACHE STRING "Add-on libraries loaded at run time, relative to the prefix")
set(ZINQ_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/zinq
    CACHE STRING "Helper programs the daemons start, relative to the prefix")
set(ZINQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zinq)

# An application compiling against the installed library finds include/zinq/ through the target.
target_include_directories(zinq INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS zinq EXPORT zinqTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(TARGETS zinqsd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(TARGETS zinqft LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(TARGETS zinqcm LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(TARGETS zinqcmq LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zinq DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(TARGETS ${QZD_PROGRAM_TARGETS} qzcache RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zinqnative)
  install(TARGETS zinqnative zinqnativesd LIBRARY DESTINATION ${ZINQ_INSTALL_ADDONDIR})
endif()
if(TARGET zinqj)
  install(TARGETS zinqj zinqjsd LIBRARY DESTINATION ${ZINQ_INSTALL_ADDONDIR})
endif()

install(EXPORT zinqTargets NAMESPACE zinq:: DESTINATION ${ZINQ_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zinqConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zinqConfig.cmake
                              INSTALL_DESTINATION ${ZINQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zinqConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zinqConfig.cmake ${PROJECT_BINARY_DIR}/zinqConfigVersion.cmake
        DESTINATION ${ZINQ_INSTALL_CMAKEDIR})

# zinq.pc names the prefix the files were installed under, which `cmake --install --prefix`
# decides only at install time: the file is written then, in a folder of the build tree of its
# own for each prefix, so that installs of one build to two prefixes at once neither fail nor
# give each other their zinq.pc.
set(ZINQ_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/zinq.pc.in)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(version \"${PROJECT_VERSION}\")
  string(MD5 zinq_pc_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(zinq_pc \"${PROJECT_BINARY_DIR}/pkgconfig/\${zinq_pc_key}/zinq.pc\")
  configure_file(\"${ZINQ_PC_TEMPLATE}\" \"\${zinq_pc}\" @ONLY)
  file(INSTALL \"\${zinq_pc}\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
