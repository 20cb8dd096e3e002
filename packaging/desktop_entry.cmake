# Run by `cmake --install`: writes the launcher for the prefix this install uses (`--prefix DIR`),
# not the one the build was configured with. Under DESTDIR the file goes below it, while Exec
# names the path the program will have once the tree is in place.
# Given: VARNEL_DESKTOP_TEMPLATE, VARNEL_DESKTOP_STAGING, VARNEL_BINDIR, VARNEL_DATADIR.

function(varnel_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

varnel_install_path(bindir "${VARNEL_BINDIR}")
varnel_install_path(datadir "${VARNEL_DATADIR}")
set(program "${bindir}/varnel")

# Exec as the Desktop Entry rules read it: a path with a reserved character is quoted,
# with " ` $ \ escaped inside the quotes; % is doubled (a field code otherwise); then the value's
# own escapes apply, so every backslash is doubled.
set(exec "${program}")
string(REGEX MATCH "[] \t\n\"'\\\\><~|&;$*?#()`[]" reserved "${program}")
if(reserved)
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")
string(REPLACE "\t" "\\t" exec "${exec}")
string(REPLACE "\r" "\\r" exec "${exec}")

# Staged under a name of its own per destination, so that installs into different prefixes at
# the same time do not write each other's file.
string(SHA1 destination "$ENV{DESTDIR}${datadir}")
set(staged "${VARNEL_DESKTOP_STAGING}/${destination}/com.norvane.varnel.desktop")
set(VARNEL_EXEC "${exec}")
configure_file("${VARNEL_DESKTOP_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${staged}")
