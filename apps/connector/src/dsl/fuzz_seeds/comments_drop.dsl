# comment

   
drop now
when !(a || b) && -c <= 2 * (3 - 4) / 5
