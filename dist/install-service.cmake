# Run by `cmake --install`: puts the service and socket units and the example settings
# in place once the prefix is final, since `cmake --install --prefix` may
# change it after configuring. Expects VELM_DIST (this folder), VELM_WORK (a
# folder of the build), VELM_SBINDIR and VELM_SYSCONFDIR (GNUInstallDirs'
# CMAKE_INSTALL_SBINDIR and CMAKE_INSTALL_SYSCONFDIR) from the install code.
#
# The settings go to <sysconfdir>/default as GNUInstallDirs places
# sysconfdir: /etc for the prefixes / and /usr, /etc/opt/... for /opt/...,
# <prefix>/etc otherwise. The units go to <prefix>/lib/systemd/system, and
# the paths in them follow the agent and the settings where they differ from
# /usr/sbin and /etc (the socket's FIFO is in /run whatever the prefix).
# DESTDIR applies to all of it (file(INSTALL) adds it).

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

if(IS_ABSOLUTE "${VELM_SBINDIR}")
  set(velm_sbin "${VELM_SBINDIR}")
else()
  set(velm_sbin "${velm_prefix}/${VELM_SBINDIR}")
endif()

file(INSTALL DESTINATION "${velm_etc}/default" TYPE FILE
     RENAME velm-dhcp-profiler-agent
     FILES "${VELM_DIST}/velm-dhcp-profiler-agent.default")

file(MAKE_DIRECTORY "${VELM_WORK}")
foreach(velm_unit velm-dhcp-profiler-agent@.service velm-dhcp-profiler-agent@.socket)
  file(READ "${VELM_DIST}/${velm_unit}" velm_text)
  string(REPLACE "/usr/sbin/velm-dhcp-profiler-agent" "${velm_sbin}/velm-dhcp-profiler-agent"
         velm_text "${velm_text}")
  string(REPLACE "/etc/default/velm-dhcp-profiler-agent" "${velm_etc}/default/velm-dhcp-profiler-agent"
         velm_text "${velm_text}")
  string(REPLACE "/etc/velm-dhcp-profiler-agent/" "${velm_etc}/velm-dhcp-profiler-agent/"
         velm_text "${velm_text}")
  file(WRITE "${VELM_WORK}/${velm_unit}" "${velm_text}")
  file(INSTALL DESTINATION "${velm_prefix}/lib/systemd/system" TYPE FILE
       FILES "${VELM_WORK}/${velm_unit}")
endforeach()
