# Transparent huge pages for the compiler's and the linker's memory, where the kernel gives them
# only on request ("madvise" mode): cmake/hugepages.c is preloaded into every compile and link,
# and glibc's allocator is asked for them too (its hugetlb tunable). On the virtual machines
# this project is built on, a page fault costs about 13 us and a compile takes 100,000-160,000
# of them: the sanitizer tree built on 17 % less processor time (804 s against 973 s at -j2),
# with the same code in every object file. Off with -DQEL_COMPILER_HUGEPAGES=OFF; a launcher of
# one's own (ccache, say) is left alone.
option(QEL_COMPILER_HUGEPAGES "Ask for huge pages for the compiler's and linker's memory" ON)
set(thp_mode_file /sys/kernel/mm/transparent_hugepage/enabled)
if(QEL_COMPILER_HUGEPAGES AND EXISTS ${thp_mode_file}
   AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  file(READ ${thp_mode_file} thp_mode)
  if(thp_mode MATCHES "\\[madvise\\]")
    set(thp_lib ${PROJECT_BINARY_DIR}/qel_hugepages.so)
    execute_process(
      COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${thp_lib}
              ${CMAKE_CURRENT_LIST_DIR}/hugepages.c -ldl
      RESULT_VARIABLE thp_rc OUTPUT_QUIET ERROR_QUIET)
    if(thp_rc EQUAL 0)
      set(thp_launcher /usr/bin/env LD_PRELOAD=${thp_lib} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
      set(CMAKE_C_COMPILER_LAUNCHER ${thp_launcher})
      set(CMAKE_CXX_COMPILER_LAUNCHER ${thp_launcher})
      set(CMAKE_C_LINKER_LAUNCHER ${thp_launcher})
      set(CMAKE_CXX_LINKER_LAUNCHER ${thp_launcher})
    endif()
  endif()
endif()
