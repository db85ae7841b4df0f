# PARLAVO_SANITIZE=thread: ThreadSanitizer slows the code five to fifteen
# times whatever the optimisation, so -O1 and line tables keep the build
# cheap while every report still names file and line.
foreach(lang C CXX)
  string(REGEX REPLACE "-O[0-9s]" "-O1" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
endforeach()
