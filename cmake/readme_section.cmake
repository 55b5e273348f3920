# readme_section(TEXT NAME OUT): the section `## NAME` of the README's text TEXT, from its
# heading up to the next heading of that level, into OUT; a README without it stops the
# build, as a stale copy of it would go unnoticed.
function(readme_section text name out)
  string(FIND "${text}" "\n## ${name}\n" begin)
  if(begin LESS 0)
    message(FATAL_ERROR "README.md has no section `## ${name}`")
  endif()
  math(EXPR begin "${begin} + 1")
  string(SUBSTRING "${text}" ${begin} -1 section)
  string(FIND "${section}" "\n## " end)
  if(end GREATER_EQUAL 0)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  set(${out} "${section}" PARENT_SCOPE)
endfunction()
