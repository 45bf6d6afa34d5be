print 'from a resource';
