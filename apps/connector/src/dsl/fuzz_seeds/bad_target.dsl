set metadata.x <= 1
set temp = 1
