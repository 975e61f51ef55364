# `cmake --install`: the library as a package for other projects' builds.
#   include/kwlib/...           headers, at their paths in the tree (test support left out)
#   lib/lib<archive>.a          the static libraries
#   lib/cmake/KWLib/            find_package(KWLib CONFIG [COMPONENTS Browser])
#   lib/pkgconfig/kwlib.pc      pkg-config (kwlib-browser.pc for the embedded browser)
#   bin/                        the launcher, the demo children and the crash collector
# Installed from the plain builds only (the release preset); sanitized builds link
# their own runtimes and are not packages.
if(KW_SANITIZED_BUILD OR KW_FUZZ)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(kw_install_libraries GLOBAL PROPERTY KW_LIBRARIES)
list(REMOVE_ITEM kw_install_libraries hearthgate_lib)
set(kw_browser_libraries KWPlatformBrowser web_browser)

# Archive names carry the project's prefix where the target's own name does not.
foreach(kw_library ${kw_install_libraries} ${kw_browser_libraries})
  if(NOT kw_library MATCHES "^(KW|kw)")
    set_target_properties(${kw_library} PROPERTIES OUTPUT_NAME "kwlib_${kw_library}")
  endif()
endforeach()

install(TARGETS ${kw_install_libraries} KWMathTypes EXPORT KWLibTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Library)
install(TARGETS ${kw_browser_libraries} EXPORT KWLibBrowserTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Browser)
install(EXPORT KWLibTargets NAMESPACE KWLib:: FILE KWLibTargets.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KWLib COMPONENT Library)
install(EXPORT KWLibBrowserTargets NAMESPACE KWLib:: FILE KWLibBrowserTargets.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KWLib COMPONENT Browser)

# Headers: every library header. Test support lives under kwlib/testing/ and stays in
# the tree.
install(DIRECTORY kwlib/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kwlib COMPONENT Library
        FILES_MATCHING PATTERN "*.h"
        PATTERN "testing" EXCLUDE PATTERN "browser" EXCLUDE)
foreach(kw_browser_dir platform/browser web/browser)
  install(DIRECTORY kwlib/${kw_browser_dir}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kwlib/${kw_browser_dir} COMPONENT Browser
          FILES_MATCHING PATTERN "*.h")
endforeach()

foreach(kw_program hearthgate kw_demo_client kw_demo_server kw_demo_editor kw_crash_collector)
  if(TARGET ${kw_program})
    install(TARGETS ${kw_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Programs)
  endif()
endforeach()

configure_package_config_file(cmake/KWLibConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KWLibConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KWLib)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KWLibConfigVersion.cmake
  VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KWLibConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KWLibConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KWLib COMPONENT Library)

# pkg-config: the archives in link order (users first), inside one group since some
# layers call back into lower ones; the allocator's and start-up module's --undefined
# options come ahead of them, as KWCore's exported link options do.
set(kw_link_order web KWExpressionEngine CPUTopology KWCrash KWNet KWLive KWStats kwobserver
                  KWData KWMath KWSignal KWFile KWDebug KWCore KWPlatform)
foreach(kw_library ${kw_install_libraries})
  if(NOT kw_library IN_LIST kw_link_order)
    message(FATAL_ERROR "cmake/KWInstall.cmake: place ${kw_library} in kw_link_order")
  endif()
endforeach()
set(KW_PC_ARCHIVES "")
foreach(kw_library ${kw_link_order})
  get_target_property(kw_output ${kw_library} OUTPUT_NAME)
  if(NOT kw_output)
    set(kw_output ${kw_library})
  endif()
  string(APPEND KW_PC_ARCHIVES " -l${kw_output}")
endforeach()
set(KW_PC_UNDEFINED "")
foreach(kw_option ${KW_CORE_LINK_OPTIONS})
  string(REPLACE "LINKER:" "-Wl," kw_option "${kw_option}")
  string(APPEND KW_PC_UNDEFINED " ${kw_option}")
endforeach()
set(KW_PC_REQUIRES "libcurl zlib libcrypto++ tbb liblog4cxx odbc tinyxml minizip libdw hwloc json-parser jsoncpp miniupnpc libtcmalloc_minimal")
file(RELATIVE_PATH KW_PC_PREFIX_FROM_PC_DIR
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/kwlib.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kwlib.pc @ONLY)
configure_file(cmake/kwlib-browser.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kwlib-browser.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kwlib.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Library)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kwlib-browser.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Browser)
