# Run by cpack once it has made the Debian package (CPACK_POST_BUILD_SCRIPTS). CPack gives
# the members of the .deb the modes of its own temporary files, which follow the umask of
# whoever builds it, so the package is unpacked here and packed again by dpkg-deb: every
# member with one mode, owned by root, dated by SOURCE_DATE_EPOCH (which
# cpack_options.cmake has set), and the files in sorted order.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: cpack did not read cpack_options.cmake")
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # Unpacked by someone other than root, or with a umask other than 022, the files and the
  # DEBIAN folder that dpkg-deb makes may have other modes than the package gave them: write
  # for the owner alone, read for all, and execute (search) for all where it is there at all.
  execute_process(COMMAND chmod -R u+rwX,go+rX,go-w ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # xz on one thread, whose output depends on nothing but the input.
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --threads-max=1 --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
