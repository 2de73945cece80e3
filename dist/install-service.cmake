# Run by `cmake --install`: puts the service and socket units, the example
# settings and the receiver's logrotate snippet in place once the prefix is
# final, since `cmake --install --prefix` may change it after configuring.
# Expects VELM_DIST (this folder), VELM_WORK (a folder of the build),
# VELM_SBINDIR, VELM_BINDIR and VELM_SYSCONFDIR (GNUInstallDirs'
# CMAKE_INSTALL_SBINDIR, CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_SYSCONFDIR)
# from the install code.
#
# The settings go to <sysconfdir>/default and the snippet to
# <sysconfdir>/logrotate.d as GNUInstallDirs places sysconfdir: /etc for the
# prefixes / and /usr, /etc/opt/... for /opt/..., <prefix>/etc otherwise.
# The units go to <prefix>/lib/systemd/system, and the paths in them follow
# the programs and the settings where they differ from /usr/sbin, /usr/bin
# and /etc (the socket's FIFO is in /run and the receiver's file in /var/log
# whatever the prefix). DESTDIR applies to all of it (file(INSTALL) adds it).

string(REGEX REPLACE "/+$" "" velm_prefix "${CMAKE_INSTALL_PREFIX}")

if(IS_ABSOLUTE "${VELM_SYSCONFDIR}")
  set(velm_etc "${VELM_SYSCONFDIR}")
elseif(velm_prefix STREQUAL "" OR velm_prefix STREQUAL "/usr")
  set(velm_etc "/${VELM_SYSCONFDIR}")
elseif(velm_prefix MATCHES "^/opt/")
  set(velm_etc "/${VELM_SYSCONFDIR}${velm_prefix}")
else()
  set(velm_etc "${velm_prefix}/${VELM_SYSCONFDIR}")
endif()

foreach(velm_dir SBIN BIN)
  string(TOLOWER "${velm_dir}" velm_name)
  if(IS_ABSOLUTE "${VELM_${velm_dir}DIR}")
    set(velm_${velm_name} "${VELM_${velm_dir}DIR}")
  else()
    set(velm_${velm_name} "${velm_prefix}/${VELM_${velm_dir}DIR}")
  endif()
endforeach()

foreach(velm_program velm-dhcp-profiler-agent velm-report-receiver)
  file(INSTALL DESTINATION "${velm_etc}/default" TYPE FILE
       RENAME ${velm_program} FILES "${VELM_DIST}/${velm_program}.default")
endforeach()
file(INSTALL DESTINATION "${velm_etc}/logrotate.d" TYPE FILE
     RENAME velm-report-receiver FILES "${VELM_DIST}/velm-report-receiver.logrotate")

file(MAKE_DIRECTORY "${VELM_WORK}")
foreach(velm_unit velm-dhcp-profiler-agent@.service velm-dhcp-profiler-agent@.socket
                  velm-report-receiver.service)
  file(READ "${VELM_DIST}/${velm_unit}" velm_text)
  string(REPLACE "/usr/sbin/velm-dhcp-profiler-agent" "${velm_sbin}/velm-dhcp-profiler-agent"
         velm_text "${velm_text}")
  string(REPLACE "/usr/bin/velm-report-receiver" "${velm_bin}/velm-report-receiver"
         velm_text "${velm_text}")
  foreach(velm_program velm-dhcp-profiler-agent velm-report-receiver)
    string(REPLACE "/etc/default/${velm_program}" "${velm_etc}/default/${velm_program}"
           velm_text "${velm_text}")
    string(REPLACE "/etc/${velm_program}/" "${velm_etc}/${velm_program}/"
           velm_text "${velm_text}")
  endforeach()
  file(WRITE "${VELM_WORK}/${velm_unit}" "${velm_text}")
  file(INSTALL DESTINATION "${velm_prefix}/lib/systemd/system" TYPE FILE
       FILES "${VELM_WORK}/${velm_unit}")
endforeach()
