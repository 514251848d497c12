set metadata.x == 1
