# With BQ_TOML_HEADER_ONLY (the fuzz preset), toml++ is compiled from its
# header into each target, with the build's sanitizers and the fuzzer's
# coverage, instead of linking the packaged library, which has neither. The
# target stands in for the package's: its config makes none when one exists.
option(BQ_TOML_HEADER_ONLY "Compile toml++ from its header instead of linking its library" OFF)
if(BQ_TOML_HEADER_ONLY)
  find_path(BQ_TOML_INCLUDE_DIR toml++/toml.h REQUIRED)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED GLOBAL)
  target_include_directories(tomlplusplus::tomlplusplus INTERFACE ${BQ_TOML_INCLUDE_DIR})
  target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
endif()
