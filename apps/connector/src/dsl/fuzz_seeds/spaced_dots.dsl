when metadata.list . 1 != null
set metadata.a.b.c = .5 + 5. + 1.5
