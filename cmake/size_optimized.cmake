# ryx_build_for_size(TARGET): TARGET is code that runs a few times per start
# (options, metadata, mount set-up, the run's order): built for size, since
# every bundle carries the launcher and its size is each bundle's fixed cost.
# The per-block paths (hashing, block checks, image reading and extraction)
# keep the build type's optimisation. A Debug build stays unoptimised.
function(ryx_build_for_size target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Os>)
endfunction()
