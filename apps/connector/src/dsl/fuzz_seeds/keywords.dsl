WHEN x
dropped
when1
sett y
