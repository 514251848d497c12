SELECT 'O''Brien', "a;b" -- ${c}
/* ${d */ ${secret:db/pass} ${var:site}