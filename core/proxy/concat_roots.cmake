# Script half of the root certificate bundle: concatenates FILES (PEM) into OUTPUT.
set(pem "")
foreach(f IN LISTS FILES)
  file(READ ${f} text)
  string(APPEND pem "${text}\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${pem}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
