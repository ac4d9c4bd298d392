# Install rules: the binary, the systemd unit, the shell completions, the man
# page and the documents. Everything goes below the install prefix (and
# DESTDIR), so a package build or a staged install never touches the host.
include(GNUInstallDirs)

# The system unit directory, relative to the prefix when it lies below it so
# that `cmake --install --prefix DIR` moves it along with everything else.
# pkg-config's answer is asked with our prefix put in for systemd's, so that
# a /usr/local build does not reach into /usr/lib.
if(NOT DEFINED KELPO_SYSTEMD_UNIT_DIR)
  # Units live in lib/ whatever the multilib directory is called.
  set(_kelpo_unit_dir "lib/systemd/system")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE}
              --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
              --define-variable=rootprefix=${CMAKE_INSTALL_PREFIX}
              --define-variable=root_prefix=${CMAKE_INSTALL_PREFIX}
              --variable=systemdsystemunitdir systemd
      OUTPUT_VARIABLE _kelpo_pc_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _kelpo_pc_result
      ERROR_QUIET)
    if(_kelpo_pc_result EQUAL 0 AND _kelpo_pc_dir)
      cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${_kelpo_pc_dir}" NORMALIZE _kelpo_below)
      if(_kelpo_below)
        file(RELATIVE_PATH _kelpo_unit_dir "${CMAKE_INSTALL_PREFIX}" "${_kelpo_pc_dir}")
      else()
        message(STATUS "pkg-config's systemd unit directory ${_kelpo_pc_dir} is outside "
                       "${CMAKE_INSTALL_PREFIX}; using ${_kelpo_unit_dir}")
      endif()
    endif()
  endif()
  set(KELPO_SYSTEMD_UNIT_DIR "${_kelpo_unit_dir}" CACHE STRING
      "Directory of systemd system units, relative to the install prefix (or absolute)")
endif()
if(IS_ABSOLUTE "${KELPO_SYSTEMD_UNIT_DIR}")
  set(_kelpo_unit_destination "${KELPO_SYSTEMD_UNIT_DIR}")
else()
  set(_kelpo_unit_destination "\${CMAKE_INSTALL_PREFIX}/${KELPO_SYSTEMD_UNIT_DIR}")
endif()

install(TARGETS kelpo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the installed binary by its absolute path. That path is only
# known at install time (the prefix may be changed there), so the unit is
# written then, from the template, and installed like any other file.
install(CODE "
  set(_kelpo_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${_kelpo_bindir}\")
    set(_kelpo_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_kelpo_bindir}\")
  endif()
  set(KELPO_BINARY \"\${_kelpo_bindir}/kelpo\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/../dist/kelpo.service.in\"
                 \"${CMAKE_BINARY_DIR}/dist/kelpo.service\" @ONLY)
  file(INSTALL DESTINATION \"${_kelpo_unit_destination}\"
       TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_BINARY_DIR}/dist/kelpo.service\")
")

set(_kelpo_dist "${CMAKE_CURRENT_LIST_DIR}/../dist")
install(FILES ${_kelpo_dist}/completions/bash/kelpo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_kelpo_dist}/completions/zsh/_kelpo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${_kelpo_dist}/completions/fish/kelpo.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${_kelpo_dist}/kelpo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../LICENSE ${CMAKE_CURRENT_LIST_DIR}/../README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
