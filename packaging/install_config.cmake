# Steps of `cmake --install` that a plain file rule cannot take. Each honours DESTDIR,
# which CPack sets while it stages a package.

# Installs source into directory with mode 0644, unless another version is there
# already: an administrator's settings are never overwritten; the new file goes beside
# them as NAME.new instead.
function(qvt_install_config source directory)
  get_filename_component(name "${source}" NAME)
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # file(INSTALL) puts DESTDIR in front by itself.
  set(installed "$ENV{DESTDIR}${directory}/${name}")
  if(EXISTS "${installed}")
    file(SHA256 "${installed}" old)
    file(SHA256 "${source}" new)
  endif()
  if(EXISTS "${installed}" AND NOT old STREQUAL new)
    message(STATUS "Kept: ${installed} (the new one is ${name}.new)")
    file(INSTALL "${source}" DESTINATION "${directory}" RENAME "${name}.new"
         PERMISSIONS ${permissions})
  else()
    file(INSTALL "${source}" DESTINATION "${directory}" PERMISSIONS ${permissions})
  endif()
endfunction()

# Makes the product directory with the shell function that the server package's
# postinst runs too.
function(qvt_make_product_dir script directory)
  set(target "$ENV{DESTDIR}${directory}")
  message(STATUS "Product directory: ${target}")
  execute_process(COMMAND sh -c ". \"$1\" && make_product_dir \"$2\"" sh "${script}" "${target}"
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()
