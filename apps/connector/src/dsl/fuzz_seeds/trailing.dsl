when 1 < 2 < 3
