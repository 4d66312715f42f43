# Install step (run by install(CODE) from packaging/CMakeLists.txt): the files whose text
# or place depends on the prefix, which is only known when the installation runs
# (cmake --install --prefix, CPack's /usr). Expects QUILLON_INSTALL_DIR, QUILLON_UNIT_WRITER,
# QUILLON_PACKAGING_DIR and QUILLON_SCRATCH_DIR.
set(quillon_programs "${CMAKE_INSTALL_PREFIX}/${QUILLON_INSTALL_DIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quillon_unit_dir /usr/lib/systemd/system)
  set(quillon_rule_dir /usr/share/polkit-1/rules.d)
else()
  set(quillon_unit_dir /etc/systemd/system)
  set(quillon_rule_dir /etc/polkit-1/rules.d)
endif()

# Parallel installations (a package and a layout check) each get a scratch folder.
string(RANDOM LENGTH 12 quillon_scratch)
set(quillon_scratch "${QUILLON_SCRATCH_DIR}/${quillon_scratch}")
file(MAKE_DIRECTORY "${quillon_scratch}/menu" "${quillon_scratch}/autostart")

execute_process(COMMAND "${QUILLON_UNIT_WRITER}" "${quillon_programs}/QuilPlatformService"
                        "${quillon_scratch}/quillon-platform.service"
                        "${quillon_scratch}/50-quillon-platform.rules"
                RESULT_VARIABLE quillon_result)
if(NOT quillon_result EQUAL 0)
  file(REMOVE_RECURSE "${quillon_scratch}")
  message(FATAL_ERROR "writing the platform service's unit failed (${quillon_result})")
endif()

# The desktop entries name the program by its absolute path; a path with characters that
# the Exec key reserves is quoted, as desktop entries require.
set(quillon_program "${quillon_programs}/Quillon")
set(QUILLON_TRY_EXEC "${quillon_program}")
set(QUILLON_EXEC "${quillon_program}")
if(QUILLON_EXEC MATCHES "[^A-Za-z0-9_./+-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" QUILLON_EXEC "${QUILLON_EXEC}")
  string(REPLACE "%" "%%" QUILLON_EXEC "${QUILLON_EXEC}")
  set(QUILLON_EXEC "\"${QUILLON_EXEC}\"")
  string(REPLACE "\\" "\\\\" QUILLON_EXEC "${QUILLON_EXEC}")
endif()
set(QUILLON_AUTOSTART "")
configure_file("${QUILLON_PACKAGING_DIR}/quillon.desktop.in"
               "${quillon_scratch}/menu/quillon.desktop" @ONLY)
set(QUILLON_AUTOSTART "X-GNOME-Autostart-enabled=true\n")
configure_file("${QUILLON_PACKAGING_DIR}/quillon.desktop.in"
               "${quillon_scratch}/autostart/quillon.desktop" @ONLY)

set(quillon_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL DESTINATION "${quillon_unit_dir}" TYPE FILE ${quillon_mode}
     FILES "${quillon_scratch}/quillon-platform.service")
file(INSTALL DESTINATION "${quillon_rule_dir}" TYPE FILE ${quillon_mode}
     FILES "${quillon_scratch}/50-quillon-platform.rules")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE ${quillon_mode}
     FILES "${quillon_scratch}/menu/quillon.desktop")
file(INSTALL DESTINATION /etc/xdg/autostart TYPE FILE ${quillon_mode}
     FILES "${quillon_scratch}/autostart/quillon.desktop")
file(REMOVE_RECURSE "${quillon_scratch}")

# The platform service finds the client's version through "InstallLocation". An
# installation onto this machine records it here; staged ones (DESTDIR) leave it to the
# package's configure step, since the hive is the machine's, not a file of the package.
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(
    COMMAND "${quillon_programs}/kesreg" set machine
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillon" InstallLocation
            "${quillon_programs}"
    RESULT_VARIABLE quillon_result)
  if(quillon_result EQUAL 0)
    message(STATUS "Recorded InstallLocation ${quillon_programs} in the machine hive")
  else()
    message(WARNING "Could not record InstallLocation in the machine hive (kesreg: "
                    "${quillon_result}); the platform service then looks beside itself")
  endif()
endif()
