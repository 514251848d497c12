when metadata.
when metadata.true
when )
when (1 + 2
when 1.2.3
when "open
