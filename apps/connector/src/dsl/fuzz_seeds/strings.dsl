set metadata.x = "quote \" back \\ n\n"
