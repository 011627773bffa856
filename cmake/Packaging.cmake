# Installs the programs, their man pages and the README under the GNU
# directory layout; debian/ shares the same install out among the Debian
# packages.


# Installed trees work where they lie: the programs find the library through
# a RUNPATH relative to themselves, the .pc file and the CMake package are
# relative to their own place. Under /usr (the Debian packages) the library
# is in the linker's own search path, and Debian forbids a RUNPATH there.
set(MA_SYSTEM_PREFIX OFF)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MA_SYSTEM_PREFIX ON)
endif()
file(RELATIVE_PATH MA_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
if(NOT MA_SYSTEM_PREFIX)
  set_target_properties(motion-analyzer motion-report motion-batch motion-batch-job PROPERTIES
    INSTALL_RPATH "$ORIGIN/${MA_BIN_TO_LIB}")
endif()
install(TARGETS motion-analyzer motion-report motion-batch motion-batch-job
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Slurm task script, which sbatch reads (tools/batch/CMakeLists.txt
# tells motion-batch where it lies from its own folder).
install(PROGRAMS tools/batch/slurm-task.sh DESTINATION ${MA_SLURM_TASK_DIR})
install(TARGETS motion_analyzer_shared EXPORT MotionAnalyzerTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/motion_analyzer.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The Python package where Debian's python3 looks for packaged modules; its
# extension reaches the library from there.
set(MA_PYTHON_DIR lib/python3/dist-packages)
if(TARGET motion_analyzer_python)
  set(MA_PYTHON_PACKAGE_DIR ${MA_PYTHON_DIR}/${MA_PYTHON_PACKAGE})
  # A wheel's extension has the library beside it (python/CMakeLists.txt).
  if(NOT MA_PYTHON_WHEEL AND NOT MA_SYSTEM_PREFIX)
    file(RELATIVE_PATH MA_PYTHON_TO_LIB /${MA_PYTHON_PACKAGE_DIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(motion_analyzer_python PROPERTIES
      INSTALL_RPATH "$ORIGIN/${MA_PYTHON_TO_LIB}")
  endif()
  install(TARGETS motion_analyzer_python LIBRARY DESTINATION ${MA_PYTHON_PACKAGE_DIR})
  install(FILES ${MA_PYTHON_SOURCES} DESTINATION ${MA_PYTHON_PACKAGE_DIR})
  # A wheel has its own, from setuptools.
  if(NOT MA_PYTHON_WHEEL)
    install(FILES ${MA_PYTHON_METADATA} DESTINATION ${MA_PYTHON_DIR}/${MA_PYTHON_DIST_INFO})
  endif()
endif()
set(MA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/MotionAnalyzer)
install(EXPORT MotionAnalyzerTargets NAMESPACE MotionAnalyzer::
        FILE MotionAnalyzerTargets.cmake DESTINATION ${MA_CMAKE_DIR})
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/MotionAnalyzerConfig.cmake.in
  ${CMAKE_BINARY_DIR}/MotionAnalyzerConfig.cmake INSTALL_DESTINATION ${MA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/MotionAnalyzerConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/MotionAnalyzerConfig.cmake
        ${CMAKE_BINARY_DIR}/MotionAnalyzerConfigVersion.cmake DESTINATION ${MA_CMAKE_DIR})
file(RELATIVE_PATH MA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
# A host linked against a prefix elsewhere runs without LD_LIBRARY_PATH. Under
# /usr the prefix is spelt out, so that pkg-config drops the default search
# paths from the flags.
set(MA_PC_PREFIX "\${pcfiledir}/${MA_PC_TO_PREFIX}")
set(MA_PC_RPATH "-Wl,-rpath,\${libdir} ")
if(MA_SYSTEM_PREFIX)
  set(MA_PC_PREFIX /usr)
  set(MA_PC_RPATH "")
endif()
configure_file(cmake/motion-analyzer.pc.in ${CMAKE_BINARY_DIR}/motion-analyzer.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/motion-analyzer.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES docs/motion-analyzer.1 docs/motion-report.1 docs/motion-batch.1
        docs/motion-batch-job.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/motion-analyzer)

