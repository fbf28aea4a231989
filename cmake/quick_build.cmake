# QEL_QUICK_BUILD: settings that shorten scripts/test's two builds and their test runs on a
# machine of few cores. None of them changes how the product's code is compiled in the optimised
# tree, which has the shipped flags (Release, -O2): they change how the compiler and the linker
# run, how the test programs' own files are compiled, and how the sanitizer tree's programs are
# loaded.

# Huge pages for the compiler's and the linker's memory. The compiler takes its working memory
# with mmap, and where a first touch of a page is dear (a virtual machine) the page faults of
# 4 KiB pages are a large part of a compile. Where the kernel gives
# transparent huge pages only on request ("madvise" mode), cmake/hugepages.c is preloaded into
# every compile and link to ask for them, and glibc's allocator is asked too (its hugetlb
# tunable). The object files are the same. A launcher of one's own (ccache, say) is left alone.
set(thp_mode_file /sys/kernel/mm/transparent_hugepage/enabled)
if(EXISTS ${thp_mode_file} AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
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

# The gold linker, where the toolchain has it: it links the many test programs in less
# processor time than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold QEL_HAVE_GOLD)
if(QEL_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# The test programs' own files without optimisation (the product's libraries they link keep the
# tree's flags): the tests spend their time in the product and its servers, not in their own
# code. qel_test_pch and qel_reuse_test_pch (cmake/qel.cmake) apply it to the precompiled header
# and to every test program alike, as the header must be made with the flags it is used with.
set(QEL_TEST_PROGRAM_FLAGS -O0)

# Unity builds (a target's files compiled 16 to a compile) for the code that is not shipped as
# it is compiled here: the test programs' own files in both trees (qel_reuse_test_pch,
# cmake/qel.cmake) and the whole sanitizer tree, whose build they shorten by a quarter of its
# processor time. The optimised tree's product files are compiled one by one, as shipped. The
# files whose file-local names clash with a neighbour's are compiled alone (QEL_UNITY_ALONE in
# the top CMakeLists.txt).
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
set(QEL_TEST_PROGRAM_UNITY ON)
if(QEL_SANITIZE)
  set(CMAKE_UNITY_BUILD ON)
endif()

# The sanitizer tree's programs at fixed addresses: a position-independent program relocates the
# sanitizers' large tables at every start, page by page, and the tests start the service and the
# test programs many times. The optimised tree stays position-independent, as it is shipped.
if(QEL_SANITIZE)
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()
