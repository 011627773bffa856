# Installs the programs, their man pages and the README under the GNU
# directory layout, and packs the same files as a Debian package.
include(GNUInstallDirs)

set(MA_PACKAGE_NAME motion-analyzer)

# The package takes the version that "motion-analyzer -v" prints, from its
# one definition in the source.
set(MA_VERSION_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/app/AnalyzeImage.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MA_VERSION_SOURCE})
file(STRINGS ${MA_VERSION_SOURCE} MA_VERSION_LINE REGEX "kAlgorithmVersion\\[\\] = \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" MA_VERSION "${MA_VERSION_LINE}")
if(NOT MA_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "kAlgorithmVersion not found in ${MA_VERSION_SOURCE}")
endif()

install(TARGETS motion-analyzer motion-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS tools/batch/motion-batch DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/motion-analyzer.1 docs/motion-report.1 docs/motion-batch.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MA_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${MA_VERSION})
set(CPACK_PACKAGE_CONTACT "motion-analyzer maintainers <maintainers@motion-analyzer.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure motion in recorded test videos")
set(CPACK_PACKAGE_DESCRIPTION
    "motion-analyzer turns one test video into test results (FSCR, FVSCR, MSC, score, QC); motion-report charts a run or the trend of many and exports the history as CSV; motion-batch runs many videos with GNU parallel.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# shlibdeps sees only the linked libraries: PLplot loads its PNG device as a
# plug-in at run time, and motion-batch runs GNU parallel and jq.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "plplot-driver-cairo, parallel, jq")
include(CPack)
