# Where `cmake --install` puts the Linux build (the Debian package is made
# from it): the command on the path, the module in a directory of its own
# (it is loaded by path, not linked against), the README with the docs.
# host/ installs the manual page and the shell completion.
include(GNUInstallDirs)
install(TARGETS velkftp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS VelkFTP LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/velkftp)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/velkftp)
