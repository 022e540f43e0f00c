# Run at build time in a tree configured without htslib: when htslib can
# be found now, says that this tree still lacks --vcf and how to get it.
find_program(PKG_CONFIG_NOW pkg-config)
if(PKG_CONFIG_NOW)
  execute_process(COMMAND ${PKG_CONFIG_NOW} --exists htslib RESULT_VARIABLE missing)
  if(missing EQUAL 0)
    message(WARNING "htslib is installed now, but this build was configured without it: "
                    "pooledhap-batch has no --vcf and no .gz tables until you configure again: "
                    "cmake -S ${SOURCE} -B ${BINARY}")
  endif()
endif()
