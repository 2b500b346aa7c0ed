# zrenc then zrdec on ImageMagick's logo, through both decoder builds and both video formats.
file(MAKE_DIRECTORY ${WORK})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()
function(expect_size file bytes)
  file(SIZE ${file} size)
  if(NOT size EQUAL bytes)
    message(FATAL_ERROR "${file}: ${size} bytes, expected ${bytes}")
  endif()
endfunction()

run(${CONVERT} logo: -resize 320x240! -depth 8 ppm:${WORK}/logo.ppm)
run(${ZRENC} --quality 3 --frame 5 ${WORK}/logo.ppm ${WORK}/frame.zr)
run(${ZRENC} --quality 3 --still --filler 8 --mirror ${WORK}/logo.ppm ${WORK}/still.zr)

run(${ZRDEC} --quality 3 ${WORK}/frame.zr ${WORK}/frame.ppm)
expect_size(${WORK}/frame.ppm 230415)  # "P6\n320 240\n255\n" + 320 x 240 x 3
run(${ZRDEC} --quality 3 --size 160x120 --format iyuv ${WORK}/frame.zr ${WORK}/frame.yuv)
expect_size(${WORK}/frame.yuv 28800)
# Information byte 0x6C: size code 3 (320 x 240), quality 3, layout code 0 (4:2:0).
run(${ZRDEC} --still --info 0x6C --mirror ${WORK}/still.zr ${WORK}/still.ppm)
expect_size(${WORK}/still.ppm 230415)

# Both decodes must look like the picture, not just have its size.
foreach(out frame still)
  execute_process(COMMAND ${CONVERT} ${WORK}/logo.ppm ${WORK}/${out}.ppm -metric PSNR -compare -format "%[distortion]" info:
                  OUTPUT_VARIABLE psnr ERROR_VARIABLE psnr_err RESULT_VARIABLE rc)
  if(psnr STREQUAL "")
    set(psnr ${psnr_err})
  endif()
  if(NOT psnr MATCHES "^[0-9.]+$" OR psnr LESS 25)
    message(FATAL_ERROR "${out}: PSNR ${psnr} dB")
  endif()
  message(STATUS "${out}: PSNR ${psnr} dB")
endforeach()
